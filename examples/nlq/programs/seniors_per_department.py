e, d = Employee.ref(), Department.ref()
result = where(e.department(d), e.senior == True).select(d.name, count(e).per(d).alias("seniors")).to_dict()
